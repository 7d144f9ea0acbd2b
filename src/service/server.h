#pragma once
// Running the service: the data folder, the database, TLS, the website server, and the
// operator's add-panel command.

#include "service/options.h"

namespace zolt::service {

// Serves until SIGTERM or SIGINT; returns the exit status.
int runService(const ServiceOptions& options);

// Stores one panel zip (checked as an upload is) and returns the exit status.
int runAddPanel(const ServiceOptions& options);

// Makes one account (a moderator's too) and returns the exit status.
int runAddAccount(const ServiceOptions& options);

}  // namespace zolt::service
