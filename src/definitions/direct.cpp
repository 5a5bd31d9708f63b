#include "definitions/direct.hpp"

namespace quarnel::definitions::direct {

Status process_direct_definition(std::string_view, const config::DirectBinaryDefinition&,
                                 const std::filesystem::path&, bool, bool) {
    return fail("installing direct definitions is not available yet");
}

} // namespace quarnel::definitions::direct
