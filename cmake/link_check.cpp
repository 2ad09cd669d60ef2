// The one source of every floor's link check (cmake/TbxDependencies.cmake): the
// check links the floor's own library whole into a shared object that must
// resolve each of its symbols from the floors below it and its libraries.
