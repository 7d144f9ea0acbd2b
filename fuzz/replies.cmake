zolt_fuzz(replies SOURCES replies.cpp LIBS zolt_panels)
