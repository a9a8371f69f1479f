using System;
using System.Globalization;
using System.Text;

namespace Olvadi
{
    /// <summary>
    /// One value on the device: its 32-bit id, its length in bytes on the wire
    /// (0 to 65,535) and the value itself.
    /// </summary>
    /// <remarks>
    /// <para>A value of 4 bytes or less is an integer, <see cref="Number"/>: it
    /// travels as its low <see cref="Length"/> bytes, most significant first,
    /// and reads back zero-extended. A longer value is <see cref="Bytes"/>,
    /// sent and received unchanged.</para>
    /// <para><see cref="Device.Read"/> fills the item; a successful read gives a
    /// long item a new array. An item made from an array keeps that array (it is
    /// not copied), so a later <see cref="Device.Write"/> sends what it holds
    /// then.</para>
    /// </remarks>
    public sealed class Item
    {
        /// <summary>The most bytes one value can have.</summary>
        public const int MaxLength = ushort.MaxValue;

        /// <summary>The most bytes that travel as an integer in <see cref="Number"/>.</summary>
        public const int MaxNumberLength = 4;

        /// <summary>An item to read: <see cref="Number"/> is 0 and <see cref="Bytes"/> null until a read fills it.</summary>
        /// <param name="id">The value's id on the device.</param>
        /// <param name="length">The value's length in bytes, 0 to 65,535.</param>
        public Item(uint id, ushort length)
        {
            Id = id;
            Length = length;
        }

        /// <summary>An integer value of 0 to 4 bytes, to write.</summary>
        /// <param name="id">The value's id on the device.</param>
        /// <param name="length">How many bytes the number takes on the wire, 0 to 4.</param>
        /// <param name="number">The value; it must fit in <paramref name="length"/> bytes (0 for length 0).</param>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="length"/> is above 4, or
        /// <paramref name="number"/> does not fit in <paramref name="length"/> bytes.</exception>
        public Item(uint id, ushort length, uint number)
        {
            if (length > MaxNumberLength)
                throw new ArgumentOutOfRangeException(nameof(length), length,
                    "a Number travels in at most 4 bytes; give a longer value as a byte array");
            if (length < MaxNumberLength && (number >> (8 * length)) != 0)
                throw new ArgumentOutOfRangeException(nameof(number), number,
                    "the number does not fit in " + length + (length == 1 ? " byte" : " bytes"));
            Id = id;
            Length = length;
            Number = number;
        }

        /// <summary>A value given as its bytes, to write; <see cref="Length"/> is the array's length.</summary>
        /// <remarks>Up to 4 bytes are taken as an integer, most significant first, into
        /// <see cref="Number"/> (so they travel exactly as given) and <see cref="Bytes"/> stays null;
        /// a longer array becomes <see cref="Bytes"/> itself.</remarks>
        /// <param name="id">The value's id on the device.</param>
        /// <param name="bytes">The value, at most 65,535 bytes.</param>
        /// <exception cref="ArgumentNullException"><paramref name="bytes"/> is null.</exception>
        /// <exception cref="ArgumentException"><paramref name="bytes"/> is longer than 65,535 bytes.</exception>
        public Item(uint id, byte[] bytes)
        {
            if (bytes == null)
                throw new ArgumentNullException(nameof(bytes));
            if (bytes.Length > MaxLength)
                throw new ArgumentException("a value has at most 65,535 bytes, not " + bytes.Length, nameof(bytes));
            Id = id;
            Length = (ushort)bytes.Length;
            if (bytes.Length <= MaxNumberLength)
                Number = BigEndian(bytes);
            else
                Bytes = bytes;
        }

        /// <summary>The value's id on the device.</summary>
        public uint Id { get; }

        /// <summary>The value's length in bytes on the wire.</summary>
        public ushort Length { get; }

        /// <summary>The value when <see cref="Length"/> is 0 to 4 (0 for a longer one).</summary>
        public uint Number { get; internal set; }

        /// <summary>The value when <see cref="Length"/> is above 4: exactly <see cref="Length"/> bytes;
        /// null for a shorter one, and for a long item that was made for reading and not yet read.</summary>
        public byte[] Bytes { get; internal set; }

        /// <summary>Whether the value travels as <see cref="Number"/> (length 0 to 4).</summary>
        internal bool IsNumber
        {
            get { return Length <= MaxNumberLength; }
        }

        /// <summary>The id, the length and the value as the command-line client prints them:
        /// "0x00000010 [2] = 0x04d2", "0x00000020 [8] = 0123456789abcdef".</summary>
        public override string ToString()
        {
            var text = new StringBuilder();
            text.Append("0x").Append(Id.ToString("x8", CultureInfo.InvariantCulture)).Append(" [").Append(Length).Append(']');
            if (IsNumber)
            {
                if (Length > 0)
                    text.Append(" = 0x").Append(Number.ToString("x" + (2 * Length), CultureInfo.InvariantCulture));
            }
            else if (Bytes != null)
            {
                text.Append(" = ");
                foreach (byte b in Bytes)
                    text.Append(b.ToString("x2", CultureInfo.InvariantCulture));
            }
            return text.ToString();
        }

        internal static uint BigEndian(byte[] bytes)
        {
            uint number = 0;
            foreach (byte b in bytes)
                number = (number << 8) | b;
            return number;
        }
    }
}
