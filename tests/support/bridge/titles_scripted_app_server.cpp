// The scripted desktop app server stand-in lives with the desktop tests; the bridge test program
// builds its own copy so the title jobs can be run against it.
#include "support/desktop/scripted_app_server.cpp"
