/* A driver library that offers only some of the functions the library needs. */
unsigned long FT_ListDevices(void* a, void* b, unsigned flags);
unsigned long FT_ListDevices(void* a, void* b, unsigned flags)
{
    (void)a;
    (void)b;
    (void)flags;
    return 0;
}
