/* Stands for the application a medium installs: it only carries a version. */
int main(void)
{
    return 0;
}
