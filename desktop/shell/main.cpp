// ravelnet-ui-private: the desktop client of the Ravelnet private overlay.
#include "app.hpp"

int main(int argc, char** argv) {
    return ravelnet::desktop::shell::run(argc, argv);
}
