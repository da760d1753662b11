# The make that builds a third-party library from its own makefile. Under the
# Makefile generator it is $(MAKE), so that the inner make shares the outer
# one's job slots; under any other generator, make itself.
include_guard(GLOBAL)
if(CMAKE_GENERATOR STREQUAL "Unix Makefiles")
  set(VOLMAR_INNER_MAKE "$(MAKE)")
else()
  find_program(VOLMAR_MAKE NAMES gmake make REQUIRED)
  set(VOLMAR_INNER_MAKE "${VOLMAR_MAKE}")
endif()
