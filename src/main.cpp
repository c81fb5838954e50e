/*
 * Runs the startup code and exits with the status it returns.
 */
#include <cstdlib>

#include "root/startup.hpp"

int main() { return tulor::root::run(); }
