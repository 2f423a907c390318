// The pictures reach the programs through qt_add_resources (assets/CMakeLists.txt);
// CMake wants a static library to have a source file of its own, and this is it.
