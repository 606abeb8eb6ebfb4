// The process entry of hastor: log, signals, command line, services, the
// tray agent and the main loop.
#pragma once

int HastorMain(int argc, char** argv);
