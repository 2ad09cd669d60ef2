// Entry point of tumbo_racers.
#include "rexglue/rex_app.h"
#include "app/tumbo_racers_app.h"

int main(int argc, char** argv) { return rex::RunApp(argc, argv, &tbx::TumboRacersApp::Create); }
