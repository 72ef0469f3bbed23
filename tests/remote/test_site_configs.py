"""The readers of the sites' configuration files, with no database server:
the PHP reader's traps, each system's files as its installer writes them,
overrides, the environment, Debian's WordPress loader, host forms, and what
is said after detection."""
import os
import tempfile
import textwrap
import types
import unittest
from pathlib import Path

import test_remote_backup as base

P = base.program_definitions(base.SCRIPT, "remote_backup")
WARN_CONFIG = "Database settings are not plain values, so not read: "


def row(d):
    return (d.engine, d.name, d.user, d.password, d.host, d.port, d.socket)


class Tree(unittest.TestCase):
    maxDiff = None
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.top = os.path.realpath(self.scratch.name)
        self.addCleanup(self.scratch.cleanup)

    def put(self, name, text):
        path = os.path.join(self.top, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write(textwrap.dedent(text).lstrip("\n"))
        return path

    def found(self, under="site", environ=None):
        """(rows with their sources, warnings) for the walk of under."""
        configs = [os.path.join(folder, name)
                   for folder, _, names in os.walk(os.path.join(self.top, under))
                   for name in names if P.is_config(os.path.join(folder, name))]
        warnings = []
        databases = P.find_site_databases(configs, warnings, environ or {})
        return ([row(d) + (os.path.relpath(d.source, self.top),) for d in databases],
                [w.replace(self.top + "/", "") for w in warnings])


class PhpText(Tree):
    def test_literals_the_tokenizer_must_not_misread(self):
        cases = [  # (PHP text, environment, (DB_NAME, DB_PASSWORD) or the warning)
            ("define('DB_NAME', 'a//b#c'); // define('DB_NAME', 'old');\n"
             "/* define('DB_NAME', 'older'); */ # define('DB_NAME', 'oldest');\n"
             "define('DB_PASSWORD', 'x?>y');", {}, ("a//b#c", "x?>y")),
            ("// note ?> define('DB_NAME', 'html'); <?php define('DB_NAME', 'code');", {}, ("code", "")),
            ("define('DB_NAME', \"p\\$x\\x41\\u{e9}\\101\\\\\\xc3\\xa9\\q\");", {}, ("p$xAéA\\é\\q", "")),
            ("define('DB_NAME', 'it\\'s \\\\ \\n');", {}, ("it's \\ \\n", "")),
            ("define('DB_NAME', <<<'EOT'\n    raw $x \\n\n    EOT);", {}, ("raw $x \\n", "")),
            ("define('DB_NAME', <<<EOT\n  in \"q\" \\x41\n  EOT\n);", {}, ('in "q" A', "")),
            ("const PREFIX = 'shop'; $site = '_x';\ndefine('DB_NAME', PREFIX . '_' . 1 . $site);", {},
             ("shop_1_x", "")),
            ("define('DB_NAME', 'n'); define('DB_PASSWORD', getenv('WP_PW') ?: 'fallback');", {}, ("n", "fallback")),
            ("define('DB_NAME', 'n'); define('DB_PASSWORD', getenv('WP_PW') ?: 'fallback');", {"WP_PW": "set"},
             ("n", "set")),
            ("define('DB_NAME', 'n'); defined('DB_PASSWORD') or define('DB_PASSWORD', 'first');\n"
             "define('DB_PASSWORD', 'second');", {}, ("n", "first")),
            ("if (file_exists(__DIR__ . '/absent.php')) { define('DB_NAME', 'no'); } else define('DB_NAME', 'yes');",
             {}, ("yes", "")),
            ("function db() { define('DB_NAME', 'inside'); }\nclass A { public $x = 'DB_NAME'; }\n"
             "define('DB_NAME', 'outside');", {}, ("outside", "")),
            ("define('DB_NAME', \"wp_$site\");", {}, WARN_CONFIG + "wp-config.php"),
            ("define('DB_NAME', <<<EOT\n  wp_{$site}\n  EOT);", {}, WARN_CONFIG + "wp-config.php"),
            ("define('DB_NAME', getenv('WP_DB'));", {}, WARN_CONFIG + "wp-config.php"),
            ("define('DB_NAME', strtolower('WP'));", {}, WARN_CONFIG + "wp-config.php"),
            ("if ($_SERVER['HTTP_HOST'] === 'a') { define('DB_NAME', 'a'); } else { define('DB_NAME', 'b'); }", {},
             WARN_CONFIG + "wp-config.php"),
            ("foreach ($sites as $s) { define('DB_NAME', $s); }", {}, WARN_CONFIG + "wp-config.php"),
            ("define('DB_NAME', 'n'); define('DB_PASSWORD', trim(file_get_contents('/run/secret')));", {},
             "Database setting is not a plain value, so its database is not dumped: DB_PASSWORD in wp-config.php"),
        ]
        for text, environ, expected in cases:
            with self.subTest(text=text, environ=environ):
                warnings = []
                path = os.path.join(self.top, "wp-config.php")
                found = P.wordpress(path, "<?php\n" + text, warnings, environ)
                if isinstance(expected, tuple):
                    self.assertEqual(([(d.name, d.password) for d in found], warnings), ([expected], []))
                else:
                    self.assertEqual((found, [w.replace(self.top + "/", "") for w in warnings]), ([], [expected]))


class Systems(Tree):
    def test_each_systems_files_as_installed_with_their_overrides(self):
        self.put("site/bx/bitrix/.settings.php", r"""
            <?php
            return array (
              'connections' => array (
                'value' => array (
                  'default' => array (
                    'className' => '\\Bitrix\\Main\\DB\\MysqliConnection',
                    'host' => 'localhost:3307', 'database' => 'overridden',
                    'login' => 'bx', 'password' => 'it\'s\\', 'options' => 2,
                  ),
                ),
                'readonly' => true,
              ),
            );""")
        self.put("site/bx/bitrix/.settings_extra.php", r"""
            <?php return ['connections' => ['value' => ['default' => [
                'className' => '\Bitrix\Main\DB\MysqliConnection', 'host' => 'localhost:3307',
                'database' => 'bitrix', 'login' => 'bx', 'password' => 'it\'s\\']]]];""")
        self.put("site/old/bitrix/php_interface/dbconn.php", r"""
            <?
            $DBType = "mysql";
            $DBHost = "localhost";
            $DBLogin = "bx";
            $DBPassword = "p\$s\"s";
            $DBName = "bitrix_old";""")
        self.put("site/jo/configuration.php", r"""
            <?php
            class JConfig {
            	public $dbtype = 'mysqli';
            	public $host = 'localhost';
            	public $user = 'joomla';
            	public $password = 'a\'b\\c';
            	public $db = 'joomla';
            	public $dbprefix = 'jos_';
            	public function __construct() { $this->db = 'not this'; }
            }""")
        self.put("site/j15/configuration.php", "<?php\nclass JConfig {\n\tvar $dbtype = 'mysql';\n"
                 "\tvar $host = 'localhost';\n\tvar $user = 'j';\n\tvar $db = 'joomla15';\n}\n?>")
        self.put("site/dr/sites/default/settings.php", r"""
            <?php
            $databases['default']['default'] = array (
              'database' => 'drupal', 'username' => 'dr', 'password' => 'shipped',
              'host' => 'localhost', 'port' => '3306', 'driver' => 'mysql',
              'namespace' => 'Drupal\\mysql\\Driver\\Database\\mysql',
            );
            if (file_exists($app_root . '/' . $site_path . '/settings.local.php')) {
              include $app_root . '/' . $site_path . '/settings.local.php';
            }""")
        self.put("site/dr/sites/default/settings.local.php", """
            <?php
            $databases['default']['default']['password'] = 'local';
            $databases['legacy']['default'] = ['driver' => 'pgsql', 'database' => 'old', 'username' => 'o',
                                               'password' => '', 'host' => '127.0.0.1', 'port' => 5433];""")
        self.put("site/dr/sites/default/default.settings.php", "<?php $databases = ['default' => "
                 "['default' => ['driver' => 'mysql', 'database' => 'template']]];")
        self.put("site/d6/sites/default/settings.php", "<?php\n$db_url = 'mysqli://us%40r:p%2Bw+x@localhost/d6';")
        self.put("site/mx/config.core.php", """
            <?php
            if (!defined('MODX_CORE_PATH')) {
                define('MODX_CORE_PATH', dirname(__DIR__) . '/../private/core/');
                define('MODX_CONFIG_KEY', 'config');
            }""")
        self.put("private/core/config/config.inc.php", """
            <?php
            $database_type = 'mysql';
            $database_server = 'localhost';
            $database_user = 'modx';
            $database_password = 'pw';
            $dbase = 'modx';
            $database_dsn = 'mysql:host=localhost;dbname=modx;port=3308;charset=utf8mb4';""")
        self.put("site/evo/manager/includes/config.inc.php", """
            <?php
            $database_type = 'mysqli';
            $database_server = 'localhost:/run/mysqld/mysqld.sock';
            $database_user = 'evo';
            $database_password = 'pw';
            $dbase = '`evo`';
            error_reporting(E_ALL & ~E_NOTICE);""")
        self.put("site/ev3/core/config/database/connections/default.php", """
            <?php
            return [
                'driver' => env('DB_TYPE', 'mysql'),
                'host' => env('DB_HOST', 'localhost'),
                'database' => env('DB_DATABASE', 'evo'),
                'username' => env('DB_USERNAME', 'root'),
                'password' => env('DB_PASSWORD', ''),
            ];""")
        self.put("site/ev3/core/custom/.env", "DB_DATABASE=evo3\nDB_USERNAME=e\nDB_PASSWORD=from_file\n")
        opencart = """
            <?php
            define('DB_DRIVER', 'mysqli');
            define('DB_HOSTNAME', 'p:localhost');
            define('DB_USERNAME', 'oc');
            define('DB_PASSWORD', 'pw');
            define('DB_DATABASE', 'opencart');
            define('DB_PORT', '3306');"""
        self.put("site/oc/config.php", opencart)
        self.put("site/oc/admin/config.php", opencart)
        self.put("site/ps16/config/settings.inc.php", "<?php\ndefine('_DB_SERVER_', 'localhost');\n"
                 "define('_DB_NAME_', 'ps16');\ndefine('_DB_USER_', 'ps');\ndefine('_DB_PASSWD_', 'a%%b');")
        self.put("site/ps/app/config/parameters.php", """
            <?php return array (
              'parameters' =>
              array (
                'database_host' => '127.0.0.1',
                'database_port' => '3307',
                'database_name' => 'presta',
                'database_user' => 'ps',
                'database_password' => '100%%sure',
              ),
            );""")
        self.put("site/nc/config/config.php", """
            <?php
            $CONFIG = array (
              'dbtype' => 'mysql',
              'dbname' => 'nextcloud',
              'dbhost' => 'localhost',
              'dbuser' => 'nc',
              'dbpassword' => 'first',
            );""")
        self.put("site/nc/config/a.config.php", "<?php $CONFIG = ['dbpassword' => 'second'];")
        self.put("site/nc/config/b.config.php", "<?php $CONFIG = ['dbpassword' => 'third', "
                 "'dbhost' => '[::1]:3307'];")
        self.put("site/mg/app/etc/env.php", r"""
            <?php
            return [
                'db' => [
                    'connection' => [
                        'default' => [
                            'host' => 'localhost', 'dbname' => 'magento', 'username' => 'mg',
                            'password' => 'pw', 'model' => 'mysql4', 'active' => '1',
                            'driver_options' => [\PDO::MYSQL_ATTR_LOCAL_INFILE => 1],
                        ],
                    ],
                ],
            ];""")
        self.put("site/sf/.env", "APP_ENV=prod\nDATABASE_URL=\"postgresql://app:!ChangeMe!@127.0.0.1:5432/app\"\n")
        self.put("site/sf/.env.local", "DATABASE_URL=\"mysql://sf:p%%2540s@127.0.0.1:3306/symfony\"\n")
        self.put("site/sf/.env.prod", "MAILER_DSN=null://null\n")
        self.put("site/sf/config/packages/doctrine.yaml", "doctrine:\n  dbal:\n    url: '%env(resolve:DATABASE_URL)%'\n")
        self.put("site/lv/.env", "DB_CONNECTION=pgsql\nDB_HOST=127.0.0.1\nDB_DATABASE=laravel_db\n"
                 "DB_USERNAME=lv\nDB_PASSWORD=file\n")
        self.put("site/lv/.env.example", "DB_CONNECTION=mysql\nDB_DATABASE=laravel\n")
        self.put("site/lv/artisan", "#!/usr/bin/env php\n")
        self.put("my.cnf", "[mysqld]\nuser=mysql\n[client]\ndatabase = legacy\nuser = leg\n"
                 "password = \"p#w\"\nsocket = /tmp/mysql.sock\n")
        self.put("site/dj/proj/settings/__init__.py", "")
        self.put("site/dj/proj/settings/base.py", """
            import os
            from pathlib import Path
            BASE_DIR = Path(__file__).resolve().parent.parent
            DATABASES = {'default': {'ENGINE': 'django.db.backends.sqlite3', 'NAME': BASE_DIR / 'db.sqlite3'}}""")
        self.put("site/dj/proj/settings/production.py", """
            from .base import *
            DATABASES = {
                'default': {
                    'ENGINE': 'django.db.backends.postgresql_psycopg2',
                    'NAME': os.environ.get('DJ_NAME', 'django'),
                    'USER': 'dj',
                    'PASSWORD': os.getenv('DJ_PASSWORD'),
                    'HOST': '/var/run/postgresql',
                },
                'legacy': {'ENGINE': 'django.db.backends.mysql',
                           'OPTIONS': {'read_default_file': %r}},
            }
            try:
                from .local import *
            except ImportError:
                pass""" % os.path.join(self.top, "my.cnf"))
        self.put("site/dj/proj/settings/local.py", "from .production import *\n"
                 "DATABASES['default']['PORT'] = '5433'\n")
        self.put("site/dj/proj/settings/dev.py", "from .base import *\n"
                 "DATABASES = {'default': {'ENGINE': 'django.db.backends.mysql', 'NAME': 'dev'}}\n")
        self.put("above/wp-config.php", "<?php define('DB_NAME', 'above'); define('DB_USER', 'a');")
        self.put("above/site/wp-settings.php", "<?php // WordPress itself")
        rows, warnings = self.found(environ={"DJ_PASSWORD": "from env", "DB_PASSWORD": "env wins"})
        self.assertEqual(warnings, [])
        self.assertEqual(sorted(rows), sorted([
            ("mysql", "bitrix", "bx", "it's\\", "localhost", "3307", None, "site/bx/bitrix/.settings.php"),
            ("mysql", "bitrix_old", "bx", 'p$s"s', None, None, None, "site/old/bitrix/php_interface/dbconn.php"),
            ("mysql", "joomla", "joomla", "a'b\\c", None, None, None, "site/jo/configuration.php"),
            ("mysql", "joomla15", "j", "", None, None, None, "site/j15/configuration.php"),
            ("mysql", "drupal", "dr", "local", "localhost", "3306", None, "site/dr/sites/default/settings.php"),
            ("postgresql", "old", "o", "", "127.0.0.1", "5433", None, "site/dr/sites/default/settings.php"),
            ("mysql", "d6", "us@r", "p+w x", None, None, None, "site/d6/sites/default/settings.php"),
            ("mysql", "modx", "modx", "pw", "localhost", "3308", None, "private/core/config/config.inc.php"),
            ("mysql", "evo", "evo", "pw", "localhost", None, "/run/mysqld/mysqld.sock",
             "site/evo/manager/includes/config.inc.php"),
            ("mysql", "evo3", "e", "env wins", None, None, None,
             "site/ev3/core/config/database/connections/default.php"),
            ("mysql", "opencart", "oc", "pw", "localhost", "3306", None, "site/oc/admin/config.php"),
            ("mysql", "ps16", "ps", "a%%b", None, None, None, "site/ps16/config/settings.inc.php"),
            ("mysql", "presta", "ps", "100%sure", "127.0.0.1", "3307", None, "site/ps/app/config/parameters.php"),
            ("mysql", "nextcloud", "nc", "third", "::1", "3307", None, "site/nc/config/b.config.php"),
            ("mysql", "magento", "mg", "pw", None, None, None, "site/mg/app/etc/env.php"),
            ("mysql", "symfony", "sf", "p%40s", "127.0.0.1", "3306", None, "site/sf/.env.local"),
            ("postgresql", "laravel_db", "lv", "env wins", "127.0.0.1", None, None, "site/lv/.env"),
            ("postgresql", "django", "dj", "from env", "localhost", "5433", "/var/run/postgresql",
             "site/dj/proj/settings/local.py"),
            ("mysql", "legacy", "leg", "p#w", "localhost", None, "/tmp/mysql.sock", "site/dj/proj/settings/local.py"),
        ]))
        self.assertEqual(self.found("above/site")[0], [
            ("mysql", "above", "a", "", None, None, None, "above/wp-config.php")])

    def test_what_is_no_database_and_what_is_said_of_it(self):
        self.put("site/nc/config/config.php", "<?php $CONFIG = ['dbtype' => 'oci', 'dbname' => 'orcl'];")
        self.put("site/nc2/config/config.php", "<?php $CONFIG = ['dbtype' => 'sqlite3', 'dbname' => 'nc'];")
        self.put("site/dj/settings.py", "DATABASES = {'default': {'ENGINE': 'django.db.backends.sqlite3', "
                 "'NAME': 'db.sqlite3'}, 'x': {'ENGINE': 'django.db.backends.mysql', 'NAME': f'{x}'}}\n")
        self.put("site/jo/configuration.php", "<?php class JConfig { public $db = 'j'; "
                 "public $password = PASSWORD; }")
        self.put("site/mg/app/etc/env.php", "<?php return include '/nonexistent/env.php';")
        self.put("site/vendor/lib/config.php", "<?php define('DB_DATABASE', 'library');")
        self.put("site/app/.env.example", "DB_CONNECTION=mysql\nDB_DATABASE=laravel\n")
        self.put("site/broken/wp-config.php", "<?php define('DB_NAME', array(array(" * 400)
        self.assertEqual(self.found(), ([], [
            WARN_CONFIG + "site/broken/wp-config.php",
            "Database setting is not a plain value, so its database is not dumped: $password in "
            "site/jo/configuration.php",
            WARN_CONFIG + "site/mg/app/etc/env.php",
            "Database is neither MySQL/MariaDB nor PostgreSQL, so not dumped: oci (dbtype in "
            "site/nc/config/config.php)",
            WARN_CONFIG + "site/dj/settings.py"]))


class DebianWordPress(Tree):
    # The package's own loader, as the site fixtures hold it.
    LOADER = (Path(__file__).resolve().parent / "fixtures" / "sites" / "wordpress-debian" / "www" /
              "wp-config.php").read_text()

    def test_the_package_loader_reads_the_etc_config_it_would_include(self):
        etc = os.path.join(self.top, "etc")
        P.wordpress.__globals__["WORDPRESS_ETC"] = etc
        self.addCleanup(P.wordpress.__globals__.__setitem__, "WORDPRESS_ETC", "/etc/wordpress")
        self.put("site/wp-config.php", self.LOADER)
        cases = [  # (files in etc, databases by source)
            ({}, []),
            ({"config-blog.example.php": "blog"}, [("blog", "etc/config-blog.example.php")]),
            ({"config-a.example.php": "a", "config-b.example.php": "b"},
             [("a", "etc/config-a.example.php"), ("b", "etc/config-b.example.php")]),
            ({"config-a.example.php": "a", "config-default.php": "main"}, [("main", "etc/config-default.php")]),
        ]
        for files, expected in cases:
            with self.subTest(files=files):
                for name in os.listdir(etc) if os.path.isdir(etc) else []:
                    os.unlink(os.path.join(etc, name))
                for name, database in files.items():
                    self.put("etc/" + name, "<?php\ndefine('DB_NAME', '%s');\ndefine('DB_USER', 'wp');\n"
                             "define('DB_PASSWORD', 'pw');\n" % database)
                rows, warnings = self.found()
                self.assertEqual([(r[1], r[-1]) for r in rows], expected)
                self.assertEqual(warnings, [] if expected else [WARN_CONFIG + "site/wp-config.php"])


class Addresses(unittest.TestCase):
    def test_every_host_form_in_one_reading(self):
        cases = [  # (engine, host, port, socket) -> (host, port, socket)
            (("mysql", "localhost", None, None), ("localhost", None, None)),
            (("mysql", None, "", None), ("localhost", None, None)),
            (("mysql", "db.example:3307", None, None), ("db.example", "3307", None)),
            (("mysql", "localhost:/run/mysqld/mysqld.sock", None, None),
             ("localhost", None, "/run/mysqld/mysqld.sock")),
            (("mysql", ":/tmp/m.sock", None, None), ("localhost", None, "/tmp/m.sock")),
            (("mysql", "unix:/tmp/m.sock", None, None), ("localhost", None, "/tmp/m.sock")),
            (("mysql", "p:127.0.0.1", "3307", None), ("127.0.0.1", "3307", None)),
            (("mysql", "[::1]:3308", None, None), ("::1", "3308", None)),
            (("mysql", "::1", None, None), ("::1", None, None)),
            (("mysql", "h:3307", "3309", None), ("h", "3309", None)),
            (("mysql", "mysql:host=db;port=3307;dbname=x", None, None), ("db", "3307", None)),
            (("mysql", "mysql:unix_socket=/s.sock;dbname=x", None, None), ("localhost", None, "/s.sock")),
            (("postgresql", "/var/run/postgresql", None, None), ("localhost", None, "/var/run/postgresql")),
            (("postgresql", "localhost", None, "/tmp/.s.PGSQL.5433"), ("localhost", "5433", "/tmp")),
            (("mysql", "h:notaport", None, None), ("h", None, None)),
        ]
        for given, expected in cases:
            with self.subTest(given=given):
                self.assertEqual(P.address(*given), expected)


class Hints(unittest.TestCase):
    def probe(self, engines=(), names=()):
        return types.SimpleNamespace(engines=lambda: set(engines), resolves=lambda host: host in names)

    def test_container_hosts_are_left_out_and_a_lone_server_is_named(self):
        local = P.Database("mysql", "shop", "/srv/shop/.env", "u", "p", "127.0.0.1", "3306")
        known = P.Database("postgresql", "app", "/srv/app/.env", "u", "p", "db.internal")
        container = P.Database("mysql", "wp", "/srv/wp/wp-config.php", "u", "p", "db")
        warnings = []
        kept = P.database_hints([local, known, container], ["/srv"], warnings,
                                self.probe({"mysql"}, {"db.internal"}))
        self.assertEqual((kept, warnings), ([local, known], [
            "Database host is not known on this server (a container's name?), so not dumped: db for the "
            "MySQL/MariaDB database wp (named in /srv/wp/wp-config.php)"]))
        warnings = []
        self.assertEqual(P.database_hints([container], ["/srv", "/var/www"], warnings,
                                          self.probe({"mysql", "postgresql"})), [])
        self.assertEqual(warnings[1:], [
            "A MySQL/MariaDB server runs on this server, but no site configuration in /srv, /var/www names a "
            "database; to back one up, add an entry like mysql:NAME to «Базы данных» in the settings window",
            "A PostgreSQL server runs on this server, but no site configuration in /srv, /var/www names a "
            "database; to back one up, add an entry like postgresql:NAME to «Базы данных» in the settings "
            "window"])
        warnings = []
        self.assertEqual(P.database_hints([], ["/srv"], warnings, self.probe()), [])
        self.assertEqual(warnings, [])


if __name__ == "__main__":
    unittest.main()
