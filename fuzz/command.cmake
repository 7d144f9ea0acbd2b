zolt_fuzz(command SOURCES command.cpp LIBS zolt_macros)
