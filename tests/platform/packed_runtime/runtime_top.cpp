// A library of a test runtime that needs runtime_base by its name only.
extern "C" int runtimeBaseValue();

extern "C" int runtimeTopValue()
{
    return runtimeBaseValue() + 1;
}
