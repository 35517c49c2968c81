// VORN desktop program entry. Start-up and wiring arrive with the application back end.
int main() { return 0; }
