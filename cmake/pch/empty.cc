// Hosts the shared precompiled headers (see cmake/SorviModule.cmake); compiles to nothing.
