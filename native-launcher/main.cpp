#include "native-launcher/launcher.h"

int main() { return volmar::launcher::RunLauncher(); }
