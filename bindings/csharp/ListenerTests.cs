// End to end through the C# Listener, run under kelmor_with_speech (which says in
// KELMOR_TEST_KEYWORDS which keyword names the speech holds): the names arrive in order, a
// handler that throws neither stops listening nor reaches native code, one Listener at a time.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Threading;
using Kelmor;

public static class ListenerTests
{
    private static int failures;

    private static void Check(bool condition, string what)
    {
        Console.WriteLine((condition ? "ok   " : "FAIL ") + what);
        if (!condition)
            ++failures;
    }

    public static int Main()
    {
        string[] expected = (Environment.GetEnvironmentVariable("KELMOR_TEST_KEYWORDS") ?? "")
            .Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries);
        int seconds = int.Parse(Environment.GetEnvironmentVariable("KELMOR_TEST_SECONDS") ?? "6");
        var heard = new List<string>();
        var lines = new List<string>();
        Listener.LogLine += (level, line) => { lock (lines) lines.Add(level + " " + line); };

        using (var listener = new Listener { LogLevel = LogLevel.Warn })
        {
            listener.Wake += detection =>
            {
                lock (heard) heard.Add(detection.Keyword);
                throw new InvalidOperationException("host failed on " + detection.Keyword);
            };
            listener.Start();
            Check(listener.Listening, "the listener listens");
            try
            {
                new Listener().Start();
                Check(false, "a second listener is refused");
            }
            catch (KelmorException)
            {
                Check(true, "a second listener is refused");
            }
            Thread.Sleep(seconds * 1000);
        }

        Check(heard.SequenceEqual(expected),
              "names heard: [" + string.Join(" ", heard) + "], expected [" + string.Join(" ", expected) + "]");
        int thrown = lines.Count(l => l.StartsWith("Error the wake handler threw: InvalidOperationException"));
        Check(thrown == expected.Length, "each thrown exception is reported once (" + thrown + ")");
        Check(!lines.Any(l => l.StartsWith("Info ") || l.StartsWith("Debug ")),
              "no line below the level");
        Check(Listener.Version.Split('.').Length == 3, "version " + Listener.Version);
        return failures == 0 ? 0 : 1;
    }
}
