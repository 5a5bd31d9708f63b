#include "download.hpp"
