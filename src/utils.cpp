#include "utils.hpp"

namespace quarnel::utils {

struct Sha256::Impl {};
Sha256::Sha256() = default;
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
void Sha256::update(std::span<const std::byte>) {}
void Sha256::update(const void*, std::size_t) {}
Digest Sha256::finish() { return {}; }
Result<Digest> calculate_checksum(const std::filesystem::path&) { return fail("not implemented"); }
std::string to_hex(const Digest&) { return {}; }
bool checksum_equal(std::string_view a, std::string_view b) { return a == b; }

} // namespace quarnel::utils
