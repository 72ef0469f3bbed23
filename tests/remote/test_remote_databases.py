"""The server program's database dumps against a private MariaDB and
PostgreSQL (tests/e2e/harness/databases.py): the configuration files as
sites ship them, a web application's own grants, consistency under writes,
dumps that load elsewhere whole, and the failures that must not pass."""
import hashlib
import json
import os
import re
import subprocess
import sys
import threading
import unittest
from pathlib import Path

import test_remote_backup as base

sys.path.insert(0, str(base.REPO / "tests" / "e2e"))
from harness import databases  # noqa: E402

SERVERS = None
MYSQL_PASSWORD = "we'ird \"pass\" \\ # ok"
PG_PASSWORD = "p:g\\pass#1"


def setUpModule():
    databases.module_servers(fill)


def fill(servers):
    global SERVERS
    SERVERS = servers
    SERVERS.mysql("DROP DATABASE IF EXISTS wp_site; CREATE DATABASE wp_site;"
                  "CREATE OR REPLACE USER wpuser@'127.0.0.1' IDENTIFIED BY '%s';"
                  "GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, INDEX, DROP, LOCK TABLES "
                  "ON wp_site.* TO wpuser@'127.0.0.1';" % MYSQL_PASSWORD.replace("\\", "\\\\").replace("'", "\\'"))
    SERVERS.mysql("CREATE TABLE a (id INT PRIMARY KEY, v BIGINT) ENGINE=InnoDB;"
                  "CREATE TABLE b (id INT PRIMARY KEY, v BIGINT, note TEXT, data BLOB) ENGINE=InnoDB "
                  "DEFAULT CHARSET=utf8mb4; INSERT INTO a WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL "
                  "SELECT n + 1 FROM s WHERE n < 200) SELECT n, 1000 FROM s;"
                  "INSERT INTO b SELECT id, 0, CONCAT('запись 🙂 ', id), UNHEX(MD5(id)) FROM a;",
                  "wp_site")
    for sql in ("DROP DATABASE IF EXISTS appdb", "DROP ROLE IF EXISTS appuser",
                "CREATE ROLE appuser LOGIN PASSWORD '%s'" % PG_PASSWORD.replace("'", "''"),
                "CREATE DATABASE appdb OWNER appuser"):
        SERVERS.psql(sql)
    SERVERS.psql("SET ROLE appuser; CREATE TABLE a (id INT PRIMARY KEY, v BIGINT);"
                 "CREATE TABLE b (id INT PRIMARY KEY, v BIGINT, note TEXT);"
                 "INSERT INTO a SELECT g, 1000 FROM generate_series(1, 200) g;"
                 "INSERT INTO b SELECT g, 0, 'строка ' || g FROM generate_series(1, 200) g;", "appdb")


def tearDownModule():
    if SERVERS:
        SERVERS.close()


def program_functions():
    """The program's definitions, without running it."""
    return base.program_definitions(base.SCRIPT, "remote_backup")


class Configurations(unittest.TestCase):
    def test_sites_configuration_forms(self):
        program = program_functions()
        cases = [  # (file name, text, (engine, name, user, password, host, port, socket) or None)
            ("wp-config.php", "<?php\n// define('DB_NAME', 'old');\n/* define( 'DB_NAME', 'older' ); */\n"
             "# define('DB_NAME','oldest');\ndefine( 'DB_NAME', 'wp' );\ndefine(\"DB_USER\",\"u\\x41\\\\\");\n"
             "define  ( 'DB_PASSWORD' , 'it\\'s // not # a comment' ) ;\ndefine('DB_HOST', 'db.example:3307');",
             ("mysql", "wp", "uA\\", "it's // not # a comment", "db.example", "3307", None)),
            ("wp-config.php", "<?php define('DB_NAME','wp');define('DB_USER','u');define('DB_PASSWORD','');"
             "define('DB_HOST','localhost:/run/mysqld/mysqld.sock');",
             ("mysql", "wp", "u", "", "localhost", None, "/run/mysqld/mysqld.sock")),
            ("wp-config.php", "<?php define('DB_NAME','wp');define('DB_USER','u');define('DB_HOST',':/tmp/s.sock');",
             ("mysql", "wp", "u", "", "localhost", None, "/tmp/s.sock")),
            ("wp-config.php", "<?php define('DB_NAME', getenv('WP_DB'));", None),
            ("wp-config.php", "<?php define('DB_NAME', \"wp_$site\");", None),
            ("wp-config.php", "<?php require '/etc/wordpress/config-' . $host . '.php';", None),
            (".env", "APP_NAME=x\nexport DB_CONNECTION=pgsql\nDB_HOST = 127.0.0.1\nDB_PORT=5433\n"
             "DB_DATABASE=\"app\"  # main\nDB_USERNAME='us#er'\nDB_PASSWORD=\"a\\\"b#c\"\n",
             ("postgresql", "app", "us#er", "a\"b#c", "127.0.0.1", "5433", None)),
            (".env", "DB_CONNECTION=mariadb\nDB_DATABASE=shop # live\nDB_USERNAME=shop\nDB_PASSWORD=\n"
             "DB_SOCKET=/run/mysqld/mysqld.sock\n", ("mysql", "shop", "shop", "", "localhost", None, "/run/mysqld/mysqld.sock")),
            (".env", "DATABASE_URL=postgresql://dj%40ngo:p%3Ass@db:6543/site%20db?sslmode=disable\n",
             ("postgresql", "site db", "dj@ngo", "p:ss", "db", "6543", None)),
            (".env", "DATABASE_URL='mysql://app:secret@127.0.0.1/shop'\n",
             ("mysql", "shop", "app", "secret", "127.0.0.1", None, None)),
            (".env", "DB_CONNECTION=sqlite\nDB_DATABASE=/srv/app.sqlite\n", None),
        ]
        for name, text, expected in cases:
            with self.subTest(text=text):
                warnings = []
                parse = program.wordpress if name.endswith(".php") else program.laravel
                found = [(d.engine, d.name, d.user, d.password, d.host, d.port, d.socket)
                         for d in parse("/srv/" + name, text, warnings)]
                self.assertEqual(found, [expected] if expected else [])
                self.assertEqual(warnings, [] if expected or name == ".env" else
                                 ["Database settings are not plain values, so not read: /srv/" + name])


class Dumps(base.BackupCase):
    def setUp(self):
        super().setUp()
        for tool in ("mariadb-dump", "pg_dump"):
            self.tool(tool, "exec /usr/bin/%s \"$@\"" % tool)
        env = SERVERS.env
        self.mysql_port, self.pg_port = env["TESMORA_TEST_MARIADB_PORT"], env["TESMORA_TEST_PG_PORT"]
        wp = self.site / "blog"
        wp.mkdir()
        (wp / "wp-config.php").write_text(
            "<?php\n/** The name of the database for WordPress */\ndefine( 'DB_NAME', 'wp_site' );\n"
            "define( 'DB_USER', \"wpuser\" );\n// define( 'DB_PASSWORD', 'old' );\n"
            "define( 'DB_PASSWORD', '%s' );\ndefine( 'DB_HOST', '127.0.0.1:%s' );\n$table_prefix = 'wp_';\n"
            % (MYSQL_PASSWORD.replace("\\", "\\\\").replace("'", "\\'"), self.mysql_port))
        (wp / "wp-config-sample.php").write_text("<?php define( 'DB_NAME', 'database_name_here' );")
        for folder, text in (("app", "export DB_CONNECTION=pgsql\nDB_HOST=127.0.0.1\nDB_PORT=%s\n"
                                     "DB_DATABASE=appdb\nDB_USERNAME=appuser\nDB_PASSWORD='%s'\n"),
                             ("api", "DATABASE_URL=\"postgres://appuser:p%%3Ag%%5Cpass%%231@127.0.0.1:%s/appdb\"\n")):
            (self.site / folder).mkdir()
            (self.site / folder / ".env").write_text(text % ((self.pg_port, PG_PASSWORD) if folder == "app"
                                                             else (self.pg_port,)))
            (self.site / folder / ".env.example").write_text("DB_CONNECTION=mysql\nDB_DATABASE=laravel\n")

    def request(self, **fields):
        return json.dumps(dict({"paths": [str(self.site)], "databases": [], "detect": True}, **fields)).encode()

    def run_request(self, request, **patch):
        script = base.SCRIPT
        for name, value in patch.items():
            script = re.sub(b"\n%s = .*\n" % name.encode(), lambda _: b"\n%s = %r\n" % (name.encode(), value),
                            script)
        command, data = base.launch([], script, request)
        return base.start_program([b"/bin/sh", b"-c", command], data,
                                  env=dict(PATH=str(self.bin), TMPDIR=str(self.scratch), HOME=str(self.top)))

    def test_dumps_are_consistent_complete_and_load_into_any_database(self):
        stop = threading.Event()

        def transfers(run):
            # Each transaction moves value from a row of a to a row of b: the
            # total stays 200 000 in every committed state.
            n = 0
            while not stop.is_set():
                n += 1
                run("START TRANSACTION; UPDATE a SET v = v - 1 WHERE id = %d; UPDATE b SET v = v + 1 WHERE id = %d;"
                    " COMMIT;" % (n % 200 + 1, n * 7 % 200 + 1))
        writers = [threading.Thread(target=transfers, args=(lambda sql: SERVERS.mysql(sql, "wp_site"),)),
                   threading.Thread(target=transfers, args=(lambda sql: SERVERS.psql(sql, "appdb"),))]
        for writer in writers:
            writer.start()
        try:
            self.backup(proc=self.run_request(self.request()))
        finally:
            stop.set()
            for writer in writers:
                writer.join()
        dumps = self.manifest["dumps"]
        self.assertEqual([(d["engine"], d["database"], d["found_in"], d["exit_status"]) for d in dumps], [
            ("postgresql", "appdb", str(self.site / "api" / ".env"), 0),
            ("mysql", "wp_site", str(self.site / "blog" / "wp-config.php"), 0)])
        for dump in dumps:
            with self.subTest(engine=dump["engine"]):
                self.load(dump, "SELECT (SELECT SUM(v) FROM a) + (SELECT SUM(v) FROM b)", "200000")
        self.assertIn("Routines and events left out, no permission for them: MySQL/MariaDB database wp_site "
                      "(named in %s)" % (self.site / "blog" / "wp-config.php"), self.manifest["warnings"])

    def load(self, dump, query, expected):
        """Proves the dump member against its entry, loads it into a fresh
        database of another name and checks query's answer there, or (for
        None) that it equals the source's."""
        data = dict((m.name, d) for m, d in self.members)[dump["member"]]
        self.assertEqual(dump["member"], "__Tesmora_Backup__/databases/%s-%s.sql" % (dump["engine"], dump["database"]))
        self.assertEqual((len(data), hashlib.sha256(data).hexdigest()), (dump["bytes"], dump["sha256"]))
        self.assertRegex(dump["closing_line"], "^-- (Dump completed|PostgreSQL database dump complete)")
        self.assertRegex(dump["server_version"], r"^1\d\.")
        self.assertNotRegex(data, rb"(?im)^(CREATE DATABASE|USE `|\\connect)")
        if dump["engine"] == "mysql":
            SERVERS.mysql("DROP DATABASE IF EXISTS restored; CREATE DATABASE restored")
            subprocess.run(["mariadb", "--no-defaults", "--default-character-set=utf8mb4", "--socket=" + SERVERS.env["TESMORA_TEST_MARIADB_SOCKET"],
                            "-u", "root", "restored"], input=data, check=True)
            ask = SERVERS.mysql
        else:
            SERVERS.psql("DROP DATABASE IF EXISTS restored")
            SERVERS.psql("CREATE DATABASE restored")
            subprocess.run(["runuser", "-u", "postgres", "--", "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h",
                            SERVERS.env["TESMORA_TEST_PG_SOCKET_DIR"], "-p", self.pg_port, "-d", "restored"],
                           input=data, check=True, stdout=subprocess.DEVNULL)
            ask = SERVERS.psql
        answer = ask(query, "restored").stdout.replace("restored.", "")
        self.assertEqual(answer.strip(), expected or ask(query, dump["database"]).stdout.replace(
            dump["database"] + ".", "").strip())

    def test_a_dump_that_changed_a_row_sends_little_and_loads_whole(self):
        from test_remote_segments import assemble, numbered
        SERVERS.mysql("SET max_recursive_iterations = 100000; CREATE TABLE c (id INT PRIMARY KEY, note TEXT); "
                      "INSERT INTO c WITH RECURSIVE s(n) AS "
                      "(SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 30000) SELECT n, MD5(n) FROM s",
                      "wp_site")
        SERVERS.psql("SET ROLE appuser; CREATE TABLE c (id INT PRIMARY KEY, note TEXT);"
                     "INSERT INTO c SELECT g, MD5(g::text) FROM generate_series(1, 30000) g", "appdb")
        self.addCleanup(SERVERS.psql, "DROP TABLE c", "appdb")
        self.addCleanup(SERVERS.mysql, "DROP TABLE c", "wp_site")

        def run(previous, archive=b""):
            proc = self.run_request(self.request(previous=previous))
            self.assertEqual(self.finish(proc), 0, self.err)
            return assemble(self.out, numbered(previous, archive))
        archive, index = run({})
        # One row changed and one added before the others: an extended INSERT
        # then breaks at other rows, and the cuts after it must find their
        # places again.
        for ask in (lambda sql: SERVERS.mysql(sql, "wp_site"), lambda sql: SERVERS.psql(sql, "appdb")):
            ask("UPDATE c SET note = 'changed' WHERE id = 15000; INSERT INTO c VALUES (0, 'new')")
        archive, index = run(index, archive)
        self.assertLess(len(self.out), len(archive) // 10)
        self.read_archive(archive)
        for dump in self.manifest["dumps"]:
            with self.subTest(engine=dump["engine"]):
                self.assertGreater(dump["bytes"], 1 << 20)
                self.load(dump, "SELECT COUNT(*), MAX(note), MIN(note) FROM c WHERE id IN (0, 15000, 30000)",
                          None)

    def test_explicit_entries_use_the_users_own_access_and_detection_only_lists(self):
        (self.top / ".my.cnf").write_text("[client]\nuser=root\nsocket=%s\n" %
                                          SERVERS.env["TESMORA_TEST_MARIADB_SOCKET"])
        self.backup(proc=self.run_request(self.request(databases=["mysql:wp_site"], detect=False)))
        self.assertEqual([(d["database"], d["found_in"]) for d in self.manifest["dumps"]],
                         [("wp_site", "the entry mysql:wp_site")])
        # Quiet now: the copy's table checksums equal the source's.
        self.load(self.manifest["dumps"][0], "CHECKSUM TABLE a, b", None)
        proc = self.run_request(self.request(databases=["mysql:wp_site"], mode="detect"))
        self.assertEqual(self.finish(proc), 0, self.err)
        self.assertEqual([(d["engine"], d["database"]) for d in json.loads(self.out)["databases"]],
                         [("mysql", "wp_site"), ("postgresql", "appdb"), ("mysql", "wp_site")])

    def test_a_database_that_cannot_be_dumped_costs_neither_files_nor_other_databases(self):
        config = self.site / "blog" / "wp-config.php"
        env = self.site / "api" / ".env"
        cases = [  # (change, patch, {database: reason} missed), each change kept for the cases after it
            (lambda: None, {"SPOOL_MARGIN": 1 << 60},
             {name: "Not enough free space in %s for the dump of the" % self.scratch for name in ("wp_site", "appdb")}),
            (lambda: config.write_text(config.read_text().replace("we\\'ird", "wrong")), {},
             {"wp_site": "Cannot dump the MySQL/MariaDB database wp_site (named in %s): mariadb-dump exited with 2"
              % config}),
            (lambda: (self.bin / "pg_dump").unlink(), {},
             {"wp_site": "mariadb-dump exited with 2",
              "appdb": "Cannot dump the PostgreSQL database appdb (named in %s): no pg_dump on the server" % env}),
        ]
        for change, patch, missed in cases:
            with self.subTest(missed=missed):
                change()
                self.backup(proc=self.run_request(self.request(), **patch))
                found = {m["database"]: m["reason"] for m in self.manifest["missed_databases"]}
                self.assertEqual(sorted(found), sorted(missed))
                for name, reason in missed.items():
                    self.assertIn(reason, found[name])
                dumped = {d["database"] for d in self.manifest["dumps"]}
                self.assertEqual(dumped, {"wp_site", "appdb"} - set(missed))
                self.assertIn(str(config).lstrip("/"), self.names)
        # An old copy of a site names a database its server lacks (and says so, to a user with
        # rights on it): a warning, and the copy is whole.
        SERVERS.mysql("GRANT SELECT ON gone_long_ago.* TO wpuser@'127.0.0.1'")
        config.write_text(config.read_text().replace("wrong", "we\\'ird").replace("'wp_site'", "'gone_long_ago'"))
        self.tool("pg_dump", "exec /usr/bin/pg_dump \"$@\"")
        self.backup(proc=self.run_request(self.request()))
        self.assertEqual(self.manifest["missed_databases"], [])
        self.assertIn("The database does not exist on its server, so it is not in the copy: MySQL/MariaDB "
                      "database gone_long_ago (named in %s)" % config, self.manifest["warnings"])

def load_tests(loader, tests, pattern):
    # Dumps' own tests only, not those it inherits.
    return unittest.TestSuite([loader.loadTestsFromTestCase(Configurations)] + [
        Dumps(name) for name in vars(Dumps) if name.startswith("test_")])


if __name__ == "__main__":
    unittest.main()
