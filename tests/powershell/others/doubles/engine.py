"""Stand-in game engine: prints a result line and a "VOLMAR: " line, then exits
with the status that VOLMAR_TEST_ENGINE_STATUS names."""
import os
import sys

print('{"engine": "stand-in", "arguments": %d}' % (len(sys.argv) - 1))
sys.stdout.flush()
print("VOLMAR: сбой движка " + os.environ["VOLMAR_TEST_ENGINE_STATUS"], file=sys.stderr)
sys.exit(int(os.environ["VOLMAR_TEST_ENGINE_STATUS"]))
