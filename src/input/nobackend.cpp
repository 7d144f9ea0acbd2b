// platformInputBackend() for builds without any way to inject input.
#include "input/player.h"

namespace zolt {

namespace {

// Ignores the arguments of each send and returns the same failure; prepare() stays the base's
// no-op.
class unavailableBackend : public InputBackend {
  public:
    Status sendKey(std::uint16_t, bool) override { return unavailable(); }
    Status sendButton(const std::string&, bool) override { return unavailable(); }
    Status sendWheel(int) override { return unavailable(); }

  private:
    static Status unavailable() { return fail("synthetic input is not available in this build"); }
};

}  // namespace

// The first call makes the one backend, which later callers share; the function-local static makes
// concurrent first calls safe.
std::shared_ptr<InputBackend> platformInputBackend() {
    static const auto backend = std::make_shared<unavailableBackend>();
    return backend;
}

}  // namespace zolt
