using System;

namespace Olvadi
{
    /// <summary>The two words of a device's timestamp reply, in the order the device sent them.</summary>
    public struct Timestamp : IEquatable<Timestamp>
    {
        /// <summary>Makes a timestamp from its two words.</summary>
        public Timestamp(uint first, uint second)
        {
            First = first;
            Second = second;
        }

        /// <summary>The first word of the reply.</summary>
        public uint First { get; }

        /// <summary>The second word of the reply.</summary>
        public uint Second { get; }

        /// <inheritdoc/>
        public bool Equals(Timestamp other)
        {
            return First == other.First && Second == other.Second;
        }

        /// <inheritdoc/>
        public override bool Equals(object obj)
        {
            return obj is Timestamp && Equals((Timestamp)obj);
        }

        /// <inheritdoc/>
        public override int GetHashCode()
        {
            return unchecked((int)(First * 31 + Second));
        }

        /// <summary>Whether both words are the same.</summary>
        public static bool operator ==(Timestamp left, Timestamp right)
        {
            return left.Equals(right);
        }

        /// <summary>Whether a word differs.</summary>
        public static bool operator !=(Timestamp left, Timestamp right)
        {
            return !left.Equals(right);
        }

        /// <summary>Both words in decimal: "12 345678".</summary>
        public override string ToString()
        {
            return First + " " + Second;
        }
    }
}
