// TestRunner.cs: the small harness shared by the C# binding tests: checks that
// throw on failure, named tests that report ok or FAIL, a scratch directory
// for index directories, and the exit code.
using System;
using System.Collections.Generic;
using System.IO;

static class TestRunner
{
    static int failures, checks, directories;

    /// <summary>The directory of this run, removed at the end.</summary>
    public static string Scratch { get; private set; }

    public static void ExpectEqual<T>(T expected, T actual, string what)
    {
        checks++;
        if (!EqualityComparer<T>.Default.Equals(expected, actual))
            throw new Exception(what + ": expected <" + expected + "> but was <" + actual + ">");
    }

    public static void ExpectSequence(IEnumerable<string> expected, IEnumerable<string> actual, string what)
    {
        ExpectEqual(string.Join(" | ", expected), string.Join(" | ", actual), what);
    }

    public static void ExpectTrue(bool condition, string what)
    {
        checks++;
        if (!condition) throw new Exception(what);
    }

    public static T ExpectThrows<T>(Action body, string what) where T : Exception
    {
        checks++;
        try
        {
            body();
        }
        catch (T expected)
        {
            return expected;
        }
        catch (Exception other)
        {
            throw new Exception(what + ": expected " + typeof(T).Name + " but got " + other);
        }
        throw new Exception(what + ": expected " + typeof(T).Name + " but nothing was thrown");
    }

    /// <summary>A path in the scratch directory that does not exist yet.</summary>
    public static string NewIndexDirectory() => Path.Combine(Scratch, "index-" + (++directories));

    public sealed class NamedTest
    {
        public readonly string Name;
        public readonly Action Body;

        public NamedTest(string name, Action body)
        {
            Name = name;
            Body = body;
        }
    }

    public static NamedTest Test(string name, Action body) => new NamedTest(name, body);

    /// <summary>Runs every test in a fresh scratch directory, removes it,
    /// prints the totals and returns the process exit code.</summary>
    public static int RunAll(string name, params NamedTest[] tests)
    {
        Scratch = Path.Combine(Path.GetTempPath(), name + "-" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(Scratch);
        try
        {
            foreach (var test in tests)
            {
                try
                {
                    test.Body();
                    Console.WriteLine("ok   " + test.Name);
                }
                catch (Exception failure)
                {
                    failures++;
                    Console.WriteLine("FAIL " + test.Name + ": " + failure);
                }
            }
        }
        finally
        {
            Directory.Delete(Scratch, true);
        }
        Console.WriteLine(checks + " checks, " + failures + " failed tests");
        return failures == 0 ? 0 : 1;
    }
}
