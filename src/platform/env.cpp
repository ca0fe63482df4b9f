#include "platform/platform.h"

namespace zevrin::platform {

// Defined by the platform's own layer (posix/ or win32/).
Env& PlatformEnv();

namespace {
Env* current_env = nullptr;
}

Env& CurrentEnv() { return current_env ? *current_env : PlatformEnv(); }

void SetEnv(Env* env) { current_env = env; }

}  // namespace zevrin::platform
