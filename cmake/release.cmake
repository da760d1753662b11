# The release's identity. This is the one place where it is set: the payload
# manifest, the native launcher's compiled-in values and the update policy all
# take it from here.
set(VOLMAR_RELEASE_SEQUENCE 1 CACHE STRING "Release sequence number (monotonic)")
set(VOLMAR_LAUNCHER_VERSION "0.1.0" CACHE STRING "Launcher version of this release")
# Who the Windows programs' file properties name as their maker.
set(VOLMAR_COMPANY_NAME "VOLMAR" CACHE STRING "Company name in the programs' version information")
set(VOLMAR_COPYRIGHT "© VOLMAR" CACHE STRING "Copyright text in the programs' version information")
