#include "os/error.h"

#include "os/text.h"

#include <array>

namespace tesmora {
namespace {

constexpr std::array<ErrorCatalogueEntry, kErrorCodeCount> kCatalogue{{
    {ErrorCode::DriveMissing, ErrorKind::DriveMissing, "Selected device is missing or its identity changed"},
    {ErrorCode::ConfiguredDriveNotFound, ErrorKind::ConfiguredDriveNotFound, "Configured drive not found"},
    {ErrorCode::NoDriveSelected, ErrorKind::NoDriveSelected, "Select a mounted drive"},
    {ErrorCode::AmbiguousDevice, ErrorKind::AmbiguousDevice,
     "Ambiguous device identity; reconnect only the intended drive"},
    {ErrorCode::DriveChanged, ErrorKind::DriveChanged, "Device changed during transfer"},
    {ErrorCode::LowSpace, ErrorKind::LowSpace, "Less than 512 MiB free on destination"},
    {ErrorCode::DestinationFull, ErrorKind::DestinationFull, "Destination full, removed or write failed"},
    {ErrorCode::HistoryNoRoom, ErrorKind::DestinationFull,
     "Not enough space for the next snapshot even with the history thinned to the newest and the oldest; MiB missing: "},
    {ErrorCode::FileSizeLimit, ErrorKind::FileSizeLimit,
     "The drive's FAT32 file system holds no file over 4 GiB; format the drive as exFAT or NTFS"},
    {ErrorCode::CannotCreateArchive, ErrorKind::DestinationUnwritable, "Cannot create archive on selected device"},
    {ErrorCode::CannotWrite, ErrorKind::WriteFailed, "Cannot write: "},
    {ErrorCode::FileCloseFailed, ErrorKind::WriteFailed, "File close failed"},
    {ErrorCode::CannotFlush, ErrorKind::FlushFailed, "Cannot flush destination file"},
    {ErrorCode::FlushFailed, ErrorKind::FlushFailed, "Destination flush failed; backup not committed"},
    {ErrorCode::CannotReadBack, ErrorKind::ReadBackFailed, "Cannot read back: "},
    {ErrorCode::BackupFolderRedirected, ErrorKind::BackupFolderRedirected,
     "Backup folder is redirected; nothing written"},
    {ErrorCode::RetentionRedirected, ErrorKind::RedirectedEntry, "Retention stopped at a redirected directory"},
    {ErrorCode::StagingEntryRedirected, ErrorKind::RedirectedEntry, "Redirected staging entry"},
    {ErrorCode::StagingRedirected, ErrorKind::RedirectedEntry, "Staging directory is redirected"},
    {ErrorCode::UnknownStagingFile, ErrorKind::ForeignStaging, "Unknown file in staging directory; not modified"},
    {ErrorCode::UnrecognizedStaging, ErrorKind::ForeignStaging, "Unrecognized staging directory; not modified"},
    {ErrorCode::HostLookupFailed, ErrorKind::HostLookup, "Host lookup failed"},
    {ErrorCode::ConnectionFailed, ErrorKind::ConnectionFailed, "SSH connection failed/timeout"},
    {ErrorCode::HandshakeFailed, ErrorKind::Handshake, "SSH handshake failed"},
    {ErrorCode::HostKeyUnavailable, ErrorKind::Handshake, "Host key SHA256 unavailable"},
    {ErrorCode::ClosedBeforeSsh, ErrorKind::ClosedBeforeSsh,
     "The server closed the connection before SSH began; a connection limit (MaxStartups) or a firewall "
     "may be the cause"},
    {ErrorCode::HostKeyMismatch, ErrorKind::HostKeyMismatch, "SSH HOST KEY MISMATCH. Expected "},
    {ErrorCode::PasswordRefused, ErrorKind::PasswordRefused, "SSH password authentication failed"},
    {ErrorCode::NoStoredPassword, ErrorKind::NoStoredPassword,
     "Enter and save the VDS password on this Windows account first"},
    {ErrorCode::PasswordNotStored, ErrorKind::PasswordNotStored, "Windows Credential Manager rejected the password"},
    {ErrorCode::NoUsableLogin, ErrorKind::LoginMethods, "The server offers no login this program can use: "},
    {ErrorCode::KeyboardInteractiveAsksMore, ErrorKind::LoginMethods,
     "The server offers no login this program can use: its keyboard-interactive login asks more than one password"},
    {ErrorCode::KeyRefused, ErrorKind::KeyRefused, "SSH key authentication failed"},
    {ErrorCode::KeyLoginFailed, ErrorKind::KeyRefused, "SSH key authentication failed: "},
    {ErrorCode::KeyFileDamaged, ErrorKind::KeyFile, "Cannot use the key file: the key file is damaged"},
    {ErrorCode::KeyFileTooLarge, ErrorKind::KeyFile,
     "Cannot use the key file: not an OpenSSH private key (the file is larger than 1 MiB)"},
    {ErrorCode::KeyFileWithoutBeginLine, ErrorKind::KeyFile,
     "Cannot use the key file: not an OpenSSH private key (-----BEGIN OPENSSH PRIVATE KEY-----)"},
    {ErrorCode::KeyFileNotOpenSsh, ErrorKind::KeyFile, "Cannot use the key file: not an OpenSSH private key"},
    {ErrorCode::KeyFileNotOneKey, ErrorKind::KeyFile, "Cannot use the key file: the file must hold exactly one key"},
    {ErrorCode::KeyFileUnknownCipher, ErrorKind::KeyFile, "Cannot use the key file: the key is encrypted with "},
    {ErrorCode::KeyFileDerivationDamaged, ErrorKind::KeyFile,
     "Cannot use the key file: the key's derivation settings are damaged"},
    {ErrorCode::KeyFileTooManyRounds, ErrorKind::KeyFile, "Cannot use the key file: its passphrase is stretched with "},
    {ErrorCode::KeyFileNeedsPassphrase, ErrorKind::KeyFile,
     "Cannot use the key file: the key is encrypted; give its passphrase"},
    {ErrorCode::KeyFileWrongPassphrase, ErrorKind::KeyFile, "Cannot use the key file: wrong passphrase"},
    {ErrorCode::KeyFileNotDecrypted, ErrorKind::KeyFile, "Cannot use the key file: the key could not be decrypted"},
    {ErrorCode::KeyFileEcKeyDamaged, ErrorKind::KeyFile, "Cannot use the key file: the EC key is damaged"},
    {ErrorCode::KeyFileRsaKeyDamaged, ErrorKind::KeyFile, "Cannot use the key file: the RSA key is damaged"},
    {ErrorCode::KeyFileEd25519KeyDamaged, ErrorKind::KeyFile, "Cannot use the key file: the ed25519 key is damaged"},
    {ErrorCode::KeyFileEcdsaKeyDamaged, ErrorKind::KeyFile, "Cannot use the key file: the ECDSA key is damaged"},
    {ErrorCode::KeyFileRsaKeyTooLong, ErrorKind::KeyFile, "Cannot use the key file: the RSA key is longer than "},
    {ErrorCode::KeyFileUnsupportedType, ErrorKind::KeyFile,
     "Cannot use the key file: the program uses ed25519, ECDSA and RSA keys, not "},
    {ErrorCode::KeyFileKeyDamaged, ErrorKind::KeyFile, "Cannot use the key file: the key is damaged"},
    {ErrorCode::KeyFileForeignPublicKey, ErrorKind::KeyFile,
     "Cannot use the key file: the key file is damaged: its public key is not the private key's"},
    {ErrorCode::KeyFileStoredKeyDamaged, ErrorKind::KeyFile, "Cannot use the key file: the stored key is damaged"},
    {ErrorCode::KeyFileUnreadable, ErrorKind::KeyFile, "Cannot use the key file: it cannot be read: "},
    {ErrorCode::KeyFileNotNamed, ErrorKind::KeyFile, "Cannot use the key file: name the key file"},
    {ErrorCode::KeyNotStored, ErrorKind::KeyNotStored, "Windows Credential Manager rejected the key"},
    {ErrorCode::KeyInstallCommandFailed, ErrorKind::KeyInstall,
     "Could not add the key on the server: the command failed: "},
    {ErrorCode::KeyNotAcceptedAfterInstall, ErrorKind::KeyInstall,
     "Could not add the key on the server: the server does not accept it ("},
    {ErrorCode::ChannelRefused, ErrorKind::ChannelRefused, "SSH channel could not open"},
    {ErrorCode::RemotePythonLaunchFailed, ErrorKind::RemotePythonLaunch, "Remote Python launch failed"},
    {ErrorCode::NoCommands, ErrorKind::NoCommands,
     "This account may not run commands (it is SFTP-only or has no shell); the server answered "},
    {ErrorCode::PythonMissing, ErrorKind::PythonMissing, "The server has no python3 on the login shell's PATH: "},
    {ErrorCode::PythonTooOld, ErrorKind::PythonTooOld, "python3 3.7 or newer is needed on the server; found "},
    {ErrorCode::LoginScriptBeforeArchive, ErrorKind::LoginScriptOutput,
     "A login script on the server printed text before the archive: "},
    {ErrorCode::LoginScriptBeforeAnswer, ErrorKind::LoginScriptOutput,
     "A login script on the server printed text before the program's answer: "},
    {ErrorCode::SshArchiveReadFailed, ErrorKind::TransferBroken, "SSH archive read failed"},
    {ErrorCode::SshUploadFailed, ErrorKind::TransferBroken, "SSH upload failed"},
    {ErrorCode::RemoteBackupNotClosed, ErrorKind::TransferBroken, "Remote backup did not close cleanly"},
    {ErrorCode::CommandOutputUnreadable, ErrorKind::TransferBroken, "SSH command output could not be read"},
    {ErrorCode::RestoreConnectionBroke, ErrorKind::TransferBroken, "SSH connection broke during the restore"},
    {ErrorCode::RemoteRestoreNotClosed, ErrorKind::TransferBroken, "Remote restore did not close cleanly"},
    {ErrorCode::BackupTransferTimeout, ErrorKind::TransferTimeout, "Backup transfer timeout"},
    {ErrorCode::ServerProgramNoAnswer, ErrorKind::TransferTimeout, "The server program did not answer in time"},
    {ErrorCode::RestoreTransferTimeout, ErrorKind::TransferTimeout, "Restore transfer timeout"},
    {ErrorCode::RemoteBackupFailed, ErrorKind::RemoteBackupFailed, "Remote backup failed: "},
    {ErrorCode::ProbeAnswerUnparsed, ErrorKind::RemoteBackupFailed,
     "The server program's answer to the probe does not parse"},
    {ErrorCode::DatabaseListUnparsed, ErrorKind::RemoteBackupFailed,
     "The server program's list of databases does not parse"},
    {ErrorCode::ArchiveVerificationFailed, ErrorKind::ArchiveVerificationFailed, "Archive verification failed: "},
    {ErrorCode::ReadBackDiffers, ErrorKind::ArchiveVerificationFailed,
     "the copy read back from the drive differs from the received data"},
    {ErrorCode::FramesUnparsed, ErrorKind::ArchiveVerificationFailed, "the server program's frames do not parse: "},
    {ErrorCode::FramesCutShort, ErrorKind::ArchiveVerificationFailed, "the server program's frames end early"},
    {ErrorCode::ReusedSegmentDiffers, ErrorKind::ArchiveVerificationFailed,
     "a segment of the previous archive changed while it was copied: "},
    {ErrorCode::EncryptedArchiveUnopened, ErrorKind::ArchiveVerificationFailed, "the encrypted archive does not open: "},
    {ErrorCode::GzipEndsEarly, ErrorKind::ArchiveVerificationFailed, "the gzip data ends early, after "},
    {ErrorCode::GzipMemberDamaged, ErrorKind::ArchiveVerificationFailed, "gzip member "},
    {ErrorCode::ArchiveEmpty, ErrorKind::ArchiveVerificationFailed, "the archive is empty"},
    {ErrorCode::NotGzip, ErrorKind::ArchiveVerificationFailed, "the data is not gzip; it begins with \""},
    {ErrorCode::DataAfterGzipMember, ErrorKind::ArchiveVerificationFailed, "unexpected data after gzip member "},
    {ErrorCode::TarUnreadable, ErrorKind::ArchiveVerificationFailed, "the tar data cannot be read: "},
    {ErrorCode::TarDamagedAtStart, ErrorKind::ArchiveVerificationFailed, "the tar data is damaged at its start"},
    {ErrorCode::TarDamagedAfterMember, ErrorKind::ArchiveVerificationFailed, "the tar data after member "},
    {ErrorCode::MemberDamaged, ErrorKind::ArchiveVerificationFailed, "member "},
    {ErrorCode::TarEndMissing, ErrorKind::ArchiveVerificationFailed,
     "the tar data does not end with its end-of-archive blocks"},
    {ErrorCode::TarGoesOnAfterEnd, ErrorKind::ArchiveVerificationFailed,
     "the tar data goes on after its end-of-archive blocks"},
    {ErrorCode::ManifestValueNotCount, ErrorKind::ArchiveVerificationFailed, "the manifest's "},
    {ErrorCode::ManifestUnparsed, ErrorKind::ArchiveVerificationFailed, "the manifest does not parse: "},
    {ErrorCode::ManifestLacksCounts, ErrorKind::ArchiveVerificationFailed, "the manifest lacks its counts: "},
    {ErrorCode::ManifestNotLast, ErrorKind::ArchiveVerificationFailed, "the manifest is not the last member"},
    {ErrorCode::ManifestTooLarge, ErrorKind::ArchiveVerificationFailed, "the manifest is too large"},
    {ErrorCode::ManifestMissing, ErrorKind::ArchiveVerificationFailed, "the manifest is missing"},
    {ErrorCode::FileCountMismatch, ErrorKind::ArchiveVerificationFailed, "the manifest counts "},
    {ErrorCode::DatabaseCopyMissing, ErrorKind::ArchiveVerificationFailed, "the database copy "},
    {ErrorCode::DatabaseCopySizeMismatch, ErrorKind::ArchiveVerificationFailed, "the database copy "},
    {ErrorCode::DumpIncomplete, ErrorKind::ArchiveVerificationFailed, "the dump of the database "},
    {ErrorCode::DumpMissing, ErrorKind::ArchiveVerificationFailed, "the dump of the database "},
    {ErrorCode::DumpDiffers, ErrorKind::ArchiveVerificationFailed, "the dump of the database "},
    {ErrorCode::DumpNotNamed, ErrorKind::ArchiveVerificationFailed, "the manifest does not name the dump "},
    {ErrorCode::SettingsWithoutId, ErrorKind::InvalidSettings,
     "Invalid settings: they have no id; save them again in the settings window"},
    {ErrorCode::EmptyHost, ErrorKind::InvalidSettings, "Invalid host: it is empty"},
    {ErrorCode::HostWithSpace, ErrorKind::InvalidSettings, "Invalid host: it holds a space or a line break"},
    {ErrorCode::EmptyUser, ErrorKind::InvalidSettings, "Invalid user: it is empty"},
    {ErrorCode::UserWithLineBreak, ErrorKind::InvalidSettings, "Invalid user: it holds a line break"},
    {ErrorCode::InvalidPort, ErrorKind::InvalidSettings, "Invalid port "},
    {ErrorCode::InvalidInterval, ErrorKind::InvalidSettings, "Invalid interval "},
    {ErrorCode::InvalidRetention, ErrorKind::InvalidSettings, "Invalid retention of "},
    {ErrorCode::SourcePathCount, ErrorKind::InvalidSettings, "Select 1..100 source paths"},
    {ErrorCode::SourcePathForm, ErrorKind::InvalidSettings, "Use absolute Linux paths, one per line; / is not allowed"},
    {ErrorCode::DatabaseCount, ErrorKind::InvalidSettings, "Name at most 100 databases"},
    {ErrorCode::DatabaseForm, ErrorKind::InvalidSettings,
     "Name databases as mysql:NAME or postgresql:NAME, one per line"},
    {ErrorCode::EncryptionRecipientForm, ErrorKind::InvalidSettings,
     "Invalid encryption_recipient: use an age public key (age1...) or leave it empty"},
    {ErrorCode::SettingsNotSaved, ErrorKind::SettingsNotSaved, "Settings/state could not be saved"},
    {ErrorCode::SettingsCloseFailed, ErrorKind::SettingsNotSaved, "Settings close failed"},
    {ErrorCode::TaskRegistrationFailed, ErrorKind::TaskRegistration,
     "Task registration failed; run settings as administrator if Windows policy requires it"},
    {ErrorCode::TaskSchedulerNotLaunched, ErrorKind::TaskRegistration, "Could not launch Task Scheduler"},
    {ErrorCode::TaskRemovalFailed, ErrorKind::TaskRegistration, "Task removal failed (schtasks exit code "},
    {ErrorCode::OperationRunning, ErrorKind::Busy, "A backup/settings operation is already running"},
    {ErrorCode::WaitForOperation, ErrorKind::Busy, "Wait for the active operation"},
    {ErrorCode::Cancelled, ErrorKind::Cancelled, "Cancelled"},
    {ErrorCode::BackupCancelled, ErrorKind::Cancelled, "Cancelled; incomplete archive is not a backup"},
    {ErrorCode::RestoreCancelled, ErrorKind::Cancelled, "Restore cancelled; what was restored so far stays in "},
    {ErrorCode::RemoteRestoreCancelled, ErrorKind::Cancelled, "Restore cancelled; the server keeps no part of it"},
    {ErrorCode::NoSnapshot, ErrorKind::NoSnapshot, "No snapshot of this configuration on the drive"},
    {ErrorCode::NotOwnSnapshot, ErrorKind::NoSnapshot, "Not a complete snapshot of this configuration: "},
    {ErrorCode::UntrustedCopy, ErrorKind::UntrustedCopy, "Verification found a copy that cannot be trusted"},
    {ErrorCode::UntrustedCopyNotSent, ErrorKind::UntrustedCopy, "Verification found a copy that cannot be trusted: "},
    {ErrorCode::RestoreTarget, ErrorKind::RestoreTarget, "Choose an empty or new folder to restore into"},
    {ErrorCode::RestoreArgumentsMissing, ErrorKind::RestoreTarget,
     "Name the snapshot folder and an empty or new folder to restore into"},
    {ErrorCode::RemoteFolderNotAbsolute, ErrorKind::RestoreTarget,
     "Choose an empty or new folder to restore into: give an absolute path on the server, not /"},
    {ErrorCode::ServerRefusedRestoreFolder, ErrorKind::RestoreTarget, ""},
    {ErrorCode::RestoreDamaged, ErrorKind::RestoreDamaged,
     "The archive does not match its checksum; the restored files may be damaged"},
    {ErrorCode::RestoreCannotRead, ErrorKind::RestoreFailed, "Cannot read "},
    {ErrorCode::RestoreCannotWrite, ErrorKind::RestoreFailed, "Cannot write "},
    {ErrorCode::RestoreDriveFull, ErrorKind::RestoreFailed,
     "The restore folder's drive is full; what was restored so far stays in "},
    {ErrorCode::RestoreWriteFailed, ErrorKind::RestoreFailed, "Restore failed: cannot write "},
    {ErrorCode::RestoreIncomplete, ErrorKind::RestoreIncomplete,
     "Some members were not restored; restore-report.txt names them"},
    {ErrorCode::RemoteRestoreFailed, ErrorKind::RemoteRestoreFailed, "Restore on the server failed: "},
    {ErrorCode::RemoteRestoreAnswerUnparsed, ErrorKind::RemoteRestoreFailed,
     "Restore on the server failed: its answer does not parse"},
    {ErrorCode::EncryptionKeyMissing, ErrorKind::EncryptionKey,
     "No key at hand opens this encrypted snapshot; set TESMORA_ENCRYPTION_PASSPHRASE to the passphrase of "
     "identity.age: "},
    {ErrorCode::EncryptionKeyNotStored, ErrorKind::EncryptionKey,
     "Windows Credential Manager rejected the encryption key"},
    {ErrorCode::IdentityFileUnopened, ErrorKind::EncryptionKey, "identity.age does not open with this passphrase"},
    {ErrorCode::IdentityFileNotWritten, ErrorKind::EncryptionKey, "identity.age could not be written: "},
    {ErrorCode::EncryptionArgumentsMissing, ErrorKind::EncryptionKey,
     "Use --encryption on SHEET_FILE, --encryption new-key SHEET_FILE or --encryption off"},
    {ErrorCode::LocalDataFolderNotFound, ErrorKind::SystemRefused, "Local application data folder not found"},
    {ErrorCode::UserTokenUnavailable, ErrorKind::SystemRefused, "User token unavailable"},
    {ErrorCode::UserSidUnavailable, ErrorKind::SystemRefused, "User SID unavailable"},
    {ErrorCode::SidConversionFailed, ErrorKind::SystemRefused, "SID conversion failed"},
    {ErrorCode::CannotStart, ErrorKind::SystemRefused, "Cannot start "},
    {ErrorCode::BackupScriptMissing, ErrorKind::ProgramDamaged, "Embedded backup script missing"},
    {ErrorCode::RestoreScriptMissing, ErrorKind::ProgramDamaged, "Embedded restore script missing"},
    {ErrorCode::FileSystem, ErrorKind::FileSystem, ""},
    {ErrorCode::NeitherFolderExaminable, ErrorKind::FileSystem, "equivalent: "},
    {ErrorCode::SshAllocationFailed, ErrorKind::Internal, "SSH allocation failed"},
    {ErrorCode::OpenSslCannotReadNumber, ErrorKind::Internal, "OpenSSL could not read a number"},
    {ErrorCode::OpenSslCannotBuildKey, ErrorKind::Internal, "OpenSSL could not build a key"},
    {ErrorCode::OpenSslCannotReadRsaKey, ErrorKind::Internal, "OpenSSL could not read the RSA key"},
    {ErrorCode::OpenSslCannotEncodeKey, ErrorKind::Internal, "OpenSSL could not encode the key"},
    {ErrorCode::OpenSslCannotMakeEd25519Key, ErrorKind::Internal, "OpenSSL could not make an ed25519 key"},
    {ErrorCode::OutOfMemory, ErrorKind::Internal, "Out of memory"},
    {ErrorCode::Sha256InitFailed, ErrorKind::Internal, "SHA256 init failed"},
    {ErrorCode::Sha256UpdateFailed, ErrorKind::Internal, "SHA256 update failed"},
    {ErrorCode::Sha256FinalFailed, ErrorKind::Internal, "SHA256 final failed"},
    {ErrorCode::SettingsWindowNotCreated, ErrorKind::Internal, "Cannot create the settings window"},
    {ErrorCode::SnapshotsWindowNotCreated, ErrorKind::Internal, "Cannot create the snapshots window"},
    {ErrorCode::SettingsWindowNeedsWindows, ErrorKind::Internal, "The settings window needs Windows"},
    {ErrorCode::UnexpectedFailure, ErrorKind::Internal, "Unexpected failure"},
    {ErrorCode::Internal, ErrorKind::Internal, ""},
}};

constexpr bool InCodeOrder() {
    for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
        if (static_cast<std::size_t>(kCatalogue[i].code) != i) return false;
    }
    return true;
}
static_assert(InCodeOrder(), "one catalogue row per ErrorCode, in the enumeration's order");

std::string Message(ErrorCode code, std::string_view detail) {
    std::string message(ErrorCodeText(code));
    message += detail;
    return message;
}

}  // namespace

std::span<const ErrorCatalogueEntry> ErrorCatalogue() { return kCatalogue; }

std::string_view ErrorCodeText(ErrorCode code) { return kCatalogue.at(static_cast<std::size_t>(code)).english; }

ErrorKind ErrorCodeKind(ErrorCode code) { return kCatalogue.at(static_cast<std::size_t>(code)).kind; }

Error::Error(ErrorCode code, std::string_view detail) : std::runtime_error(Message(code, detail)), code_(code) {}

FileSystemError::FileSystemError(const std::string& operation, const std::wstring& path,
                                 const std::string& reason)
    : Error(ErrorCode::FileSystem, operation + ": " + ToUtf8(path) + ": " + reason), operation_(operation) {}

FileSystemError::FileSystemError(const std::string& operation, const std::wstring& path,
                                 const std::error_code& error)
    : FileSystemError(operation, path, os::ErrorText(error)) {}

namespace os {

std::string ErrorText(const std::error_code& error) {
    // The standard library's own text for system codes is in the ANSI code
    // page on Windows; errno texts of the C library are plain ASCII.
    if (error.category() == std::system_category()) return SystemErrorText(static_cast<unsigned long>(error.value()));
    return error.message();
}

}  // namespace os
}  // namespace tesmora
