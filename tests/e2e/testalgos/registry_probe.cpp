// Placeholder so the test-algo library is never empty.
namespace testalgos { int probe = 0; }
