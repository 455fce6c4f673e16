// A library of a test runtime that others need.
extern "C" int runtimeBaseValue()
{
    return 41;
}
