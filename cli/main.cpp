#include <CLI/CLI.hpp>

#include <iostream>

int main(int argc, char** argv) {
    CLI::App app{"Brennix CLI", "zelk"};
    app.set_version_flag("--version", "2.0");

    CLI11_PARSE(app, argc, argv);

    // The interactive shell is the default command once it exists; until then the help is.
    std::cout << app.help();
    return 0;
}
