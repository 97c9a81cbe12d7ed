// On Linux the library has no entry point: loading it constructs the instance
// and prints nothing.
namespace tessavo {
extern const char kLibraryName[] = "Tessavo.Communication";
}
