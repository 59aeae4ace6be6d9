/* An application of the kit at its smallest: it links against an installed kit and calls it. */
#include <stdio.h>

#include <vyx_client.h>

int main(void) {
    vyxc_eid_info_t info = {0, 0, 0, 0};
    if (vyxc_verify_eid(NULL) != -1 || vyxc_get_eid_info("", &info) != -1) {
        fputs("consumer: the kit took an id that is none\n", stderr);
        return 1;
    }
    puts("consumer: the kit answered");
    return 0;
}
