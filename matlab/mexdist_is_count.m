function yes = mexdist_is_count(value)
%MEXDIST_IS_COUNT  Whether a value is a count: one real, finite whole number of at least 1.
%   yes = mexdist_is_count(value), for the checks of the drivers' options
%   and Slurm settings.
%
%   See also MEXDIST_DRIVER_OPTIONS, MEXDIST_SLURM_OPTIONS.

  yes = isnumeric(value) && isreal(value) && isscalar(value) && isfinite(value) && ...
        value == fix(value) && value >= 1;
end
