#include "native_fixture.hpp"
