using System.Reflection;
using System.Runtime.CompilerServices;

// One place for the assembly's identity, used by mcs and by the SDK project
// alike (the project does not generate its own).
[assembly: AssemblyTitle("Olvadi")]
[assembly: AssemblyDescription("C# binding of the olvadi device client library")]
[assembly: AssemblyProduct("olvadi")]
[assembly: AssemblyCopyright("Copyright (c) 2026 the olvadi authors")]
[assembly: AssemblyVersion("2.1.0.0")]
[assembly: AssemblyFileVersion("2.1.0.0")]
[assembly: AssemblyInformationalVersion("2.1.0")]
[assembly: InternalsVisibleTo("Olvadi.Tests")]
