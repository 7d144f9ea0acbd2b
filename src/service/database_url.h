#pragma once
// PostgreSQL URLs ("postgresql://user:password@host:port/database?key=value") turned into the
// keyword/value connection string that libpq reads, so that every part of the URL means what
// it says whatever the backend makes of a URI.

#include <string>
#include <string_view>

#include "core/error.h"

namespace zolt::service {

// "user='qz' password='p w' host='dbhost' port='5432' dbname='qz' sslmode='require'": the
// URL's parts percent-decoded, each value quoted (a "\" and a "'" escaped). A URL without a
// host leaves host out (libpq then uses its default socket, or a "host" parameter); several
// hosts ("h1:5432,h2:5433") become libpq's lists. Refuses a URL that is not one.
Result<std::string> postgresConnectString(std::string_view url);

}  // namespace zolt::service
