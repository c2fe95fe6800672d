#include "main/dispatcher.hpp"

int main(int argc, char** argv) { return korvane::cli::cli_main(argc, argv); }
