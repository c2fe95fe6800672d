#include "main/dispatcher.hpp"

int main(int argc, char** argv) { return korvane::cli::process_main(argc, argv); }
