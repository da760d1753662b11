// Release 3's launcher in the journey suite: a build that starts and ends at
// once without ever writing its health proof, as a launcher that crashes on
// start would. The installation procedure must roll back to the release before.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return 3; }
