#pragma once

// The configuration windows, started by tessmar's main when the command line
// asks for no batch, help or version. Returns the program's exit status.
int RunToolWindows(int argc, char* argv[]);
