// Platforms whose device token stays in the device file.
#include "kestrune/platform/credential_store.hpp"

namespace kestrune::platform {

std::shared_ptr<CredentialStore> system_credential_store() {
    return nullptr;
}

bool prepare_credential_store() noexcept {
    return false;
}

} // namespace kestrune::platform
