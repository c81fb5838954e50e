#include <cstdlib>

#include "lib/startup.hpp"

int main() { return tulor::run(); }
