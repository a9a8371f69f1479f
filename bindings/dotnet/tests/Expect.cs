using System;
using Xunit;
using Xunit.Sdk;

namespace Olvadi.Tests
{
    internal static class Expect
    {
        // Assert.Equal, with a word on what was compared.
        public static void Equal<T>(T expected, T actual, string what)
        {
            try
            {
                Assert.Equal(expected, actual);
            }
            catch (XunitException e)
            {
                throw new XunitException(what + ": " + e.Message);
            }
        }

        // A frame as the library sends it, compared with the one expected but
        // for the sequence byte (at 6), which the peer takes from the frame: a
        // handle's first sequence number is not fixed.
        public static void Frame(byte[] expected, byte[] actual)
        {
            Assert.NotNull(actual);
            Assert.True(actual.Length > 6, "a frame of " + actual.Length + " bytes");
            var same = (byte[])expected.Clone();
            same[6] = actual[6];
            Assert.Equal(same, actual);
        }
    }
}
