# Writes the default scenario into a C++ source as a raw string.
file(READ ${IN} content)
file(WRITE ${OUT} "// Generated from scenarios/default.json.\nextern const char kDefaultScenario[] = R\"amtboot_json(${content})amtboot_json\";\n")
