// quenmora-zolt-service: the account and community panel service.

#include <cstdio>
#include <string>
#include <vector>

#include "core/log.h"
#include "service/options.h"
#include "service/server.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto options = zolt::service::parseServiceOptions(args);
    if (!options) {
        std::fprintf(stderr, "%s\n\n%s", options.error().message.c_str(),
                     zolt::service::serviceUsage().c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(zolt::service::serviceUsage().c_str(), stdout);
        return 0;
    }
    if (options->addAccount)
        return zolt::service::runAddAccount(*options);
    return options->addPanel ? zolt::service::runAddPanel(*options)
                             : zolt::service::runService(*options);
}
