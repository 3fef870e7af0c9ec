"""What a test application records for its test to read: one line appended
to the file named by AT_TEST_NOTES (nothing when it is not set)."""
import os

NOTES = os.environ.get("AT_TEST_NOTES")


def note(text):
    if NOTES:
        with open(NOTES, "a") as f:
            f.write(text + "\n")
