zolt_fuzz(settings SOURCES settings.cpp LIBS zolt_settings)
