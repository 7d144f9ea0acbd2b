/*
 * Checks how a PostgreSQL URL becomes the keyword string that libpq takes, and that a malformed
 * one is refused with an exact message. Two tables of cases call the conversion directly and need
 * no server. The last test sends several forms through Store::open to a real server, and is
 * skipped when none can be started.
 */
#include "service/database_url.h"

#include <gtest/gtest.h>

#include "postgres_server.h"
#include "service/store.h"

namespace zolt::service {
namespace {

// Each value is quoted, with a backslash before a quote or a backslash inside it. A part missing
// from the URL gives no keyword, but an empty password after "u:" gives password=''. Escapes are
// decoded after the URL is split, so "p%40ss" becomes "p@ss" without ending the user part.
TEST(DatabaseUrl, EachFormBecomesKeywords) {
    struct Case {
        std::string url, want;
    } cases[] = {
        // The README's own example, which a URI-taking libpq misread.
        {"postgresql://postgres@127.0.0.1:15432/qz",
         "user='postgres' host='127.0.0.1' port='15432' dbname='qz'"},
        {"postgresql://qz@dbhost/qz", "user='qz' host='dbhost' dbname='qz'"},
        {"postgres://dbhost", "host='dbhost'"},
        {"postgresql://", ""},
        {"postgresql:///qz", "dbname='qz'"},
        {"postgresql://u:p%40ss%3Aw%2Fo%25rd@h:1/d",
         "user='u' password='p@ss:w/o%rd' host='h' port='1' dbname='d'"},
        // An unescaped "@" in the password: the last one ends the user part.
        {"postgresql://u:a@b@h/d", "user='u' password='a@b' host='h' dbname='d'"},
        {"postgresql://u:@h/d", "user='u' password='' host='h' dbname='d'"},
        {"postgresql://o'neil:back\\slash@h/d",
         "user='o\\'neil' password='back\\\\slash' host='h' dbname='d'"},
        {"postgresql://[::1]:5433/qz", "host='::1' port='5433' dbname='qz'"},
        {"postgresql://h1:5432,h2/qz", "host='h1,h2' port='5432,' dbname='qz'"},
        {"postgresql://%2Fvar%2Frun%2Fpostgresql/qz", "host='/var/run/postgresql' dbname='qz'"},
        {"postgresql://zolt@/t1?host=/tmp/pg", "user='zolt' dbname='t1' host='/tmp/pg'"},
        {"postgresql://h/my%20db?sslmode=require&connect_timeout=5&",
         "host='h' dbname='my db' sslmode='require' connect_timeout='5'"},
        {"postgresql://h/d?application_name=a%20b%27c",
         "host='h' dbname='d' application_name='a b\\'c'"},
    };
    for (const Case& c : cases) {
        auto got = postgresConnectString(c.url);
        ASSERT_TRUE(got) << c.url << ": " << got.error().message;
        EXPECT_EQ(*got, c.want) << c.url;
    }
}

TEST(DatabaseUrl, MalformedUrlsAreRefused) {
    struct Case {
        std::string url, detail;
    } cases[] = {
        {"mysql://h/d", "database URL must start with postgresql://"},
        {"postgresql://h:54x/d", "database URL: the port must be a number, not 54x"},
        {"postgresql://[::1/d", "database URL: an IPv6 host needs its closing \"]\""},
        {"postgresql://u:p%4@h/d", "database URL: the password is not properly escaped"},
        {"postgresql://h/d%00x", "database URL: the database name is not properly escaped"},
        {"postgresql://h/d?sslmode", "database URL: the parameter sslmode needs a value"},
        // A parameter name cannot smuggle another keyword in.
        {"postgresql://h/d?x%3D1%20host=y", "database URL: x=1 host is not a connection parameter"},
    };
    for (const Case& c : cases) {
        auto got = postgresConnectString(c.url);
        // The value is printed just when this check fails, which is when there is one to print.
        ASSERT_FALSE(got) << c.url << " gave " << *got;
        EXPECT_EQ(got.error().message, c.detail) << c.url;
    }
}

// Makes a folder usable as the host of a URL: "/tmp/x" becomes "%2Ftmp%2Fx". A bare slash would
// end the host part.
std::string escaped(std::string_view path) {
    std::string out;
    for (char c : path)
        out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
}

// The forms connect to a real server (reached through its socket folder, given as the host).
TEST(DatabaseUrl, TheFormsConnect) {
    std::string why;
    auto* pg = testing::PostgresServer::shared(&why);
    if (!pg)
        GTEST_SKIP() << why;
    std::string url = pg->newDatabase();
    ASSERT_FALSE(url.empty());
    std::string name = url.substr(url.find("@/") + 2);
    name = name.substr(0, name.find('?'));
    std::string host = escaped(pg->socketDir());
    // The port has a meaning even without TCP, as it is part of the socket file's name. The
    // password is not checked, since the test server trusts local users.
    for (std::string u :
         {"postgresql://zolt@" + host + "/" + name, "postgresql://zolt@" + host + ":5432/" + name,
          "postgres://zolt:unused%20pw@" + host + "/" + name + "?sslmode=disable", url}) {
        auto store = Store::open(u, 1);
        ASSERT_TRUE(store) << u << ": " << store.error().message;
        EXPECT_EQ((*store)->backend(), Backend::postgresql);
    }
    // The error must name the database, which shows that the name in the URL reached the server.
    auto wrong = Store::open("postgresql://zolt@" + host + "/no_such_db", 1);
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().message.find("no_such_db"), std::string::npos) << wrong.error().message;
}

}  // namespace
}  // namespace zolt::service
