using System.IO;
using Xunit;

namespace Olvadi.Tests
{
    // The guide shows the example as the file stands; scripts/test-dotnet
    // runs that file as a user's program against the package.
    public class ExampleTests
    {
        private static string Text(params string[] path)
        {
            return File.ReadAllText(Path.Combine(Paths.Source, Path.Combine(path))).Replace("\r\n", "\n");
        }

        [Fact]
        public void TheGuideShowsTheExample()
        {
            string example = Text("bindings", "dotnet", "examples", "ReadWrite.cs");
            Assert.Contains("```csharp\n" + example + "```\n", Text("doc", "dotnet.md"));
        }
    }
}
