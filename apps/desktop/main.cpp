#include "app.h"

int main(int argc, char** argv) { return varlo::desktop::Run(argc, argv); }
