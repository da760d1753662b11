# The native launcher's test program for the Wine tests (see
# launcher_handover_test.cpp); it uses the launcher's own code and trust values.
if(TARGET volmar_launcher_core)
  add_executable(volmar-launcher-handover-test launcher_handover_test.cpp)
  target_compile_definitions(volmar-launcher-handover-test PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(volmar-launcher-handover-test PRIVATE volmar_launcher_core shell32)
endif()
