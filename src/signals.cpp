#include "signals.hpp"

namespace quarnel::signals {

void install_interrupt_cleanup() {}
int register_temp_path(const char*) { return -1; }
void unregister_temp_path(int) {}

} // namespace quarnel::signals
