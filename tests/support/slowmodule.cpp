// A module program that takes its time: it sleeps for a minute and a half and ends with 0, so a
// tick of the agent service that runs it stays inside its module runs meanwhile. Compiled, not a
// script, so that its process runs the file of the main folder itself, as the agent's modules do.
#include <chrono>
#include <thread>

int main()
{
    std::this_thread::sleep_for(std::chrono::seconds(90));
    return 0;
}
