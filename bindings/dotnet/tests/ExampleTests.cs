using System;
using System.Diagnostics;
using System.IO;
using NUnit.Framework;

namespace Olvadi.Tests
{
    // The C# example of doc/dotnet.md: the guide shows the file as it stands,
    // and the program works against the simulator.
    [TestFixture]
    public class ExampleTests
    {
        private static string Text(params string[] path)
        {
            return File.ReadAllText(Path.Combine(Paths.Source, Path.Combine(path))).Replace("\r\n", "\n");
        }

        [Test]
        public void TheGuideShowsTheExample()
        {
            string example = Text("bindings", "dotnet", "examples", "ReadWrite.cs");
            StringAssert.Contains("```csharp\n" + example + "```\n", Text("doc", "dotnet.md"));
        }

        [Test]
        public void TheExampleRunsAgainstTheSimulator()
        {
            using (Simulator simulator = Simulator.WithSampleValues())
            {
                // A port whose pair is free, for the example's own Device.
                simulator.Open().Dispose();
                var start = new ProcessStartInfo("mono", "\"" + Paths.Example + "\" " + Simulator.Address + " " + simulator.Port)
                {
                    UseShellExecute = false,
                    RedirectStandardOutput = true,
                };
                string output;
                int status;
                using (Process example = Process.Start(start))
                {
                    output = example.StandardOutput.ReadToEnd();
                    example.WaitForExit();
                    status = example.ExitCode;
                }
                Console.Write("\n$ mono ReadWrite.exe " + Simulator.Address + " " + simulator.Port + "\n" + output);
                Assert.AreEqual(0, status);
                StringAssert.Contains("olvadi 2.1, device 127.0.0.2:" + simulator.Port + "\n", output);
                StringAssert.Contains("read      0x00000010 [2] = 0x04d2\n", output);
                StringAssert.Contains("read      0x00000020 [8] = 0123456789abcdef\n", output);
                StringAssert.Contains("read back 0x00000010 [2] = 0xbeef\n", output);
                StringAssert.Contains("read back 0x00000011 [4] = 0x12345678\n", output);
                StringAssert.Contains("read back 0x00000020 [8] = cafebabe00112233\n", output);
                StringAssert.Contains("0x12 = 42\n", output);
                Assert.AreEqual(1, simulator.Stop()["timestamp_reads"]);
            }
        }
    }
}
