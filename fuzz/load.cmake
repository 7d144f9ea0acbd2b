zolt_fuzz(load SOURCES load.cpp LIBS zolt_macros)
